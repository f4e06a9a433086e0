// The board's PNG series (<state>/screen/NNNN.png) read back on the host or
// the board: frame names, their count and their pixels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BoardRunUtil.h"

namespace screenframes {

inline std::string frameName(const std::string& screenDir, int n)
{
    char name[32];
    snprintf(name, sizeof name, "/%04d.png", n);
    return screenDir + name;
}

inline int frameCount(const std::string& screenDir)
{
    int n = 0;
    while (testutil::exists(frameName(screenDir, n + 1)))
        n++;
    return n;
}

// A frame of the series as 0xRRGGBB words (8-bit RGB, rows unfiltered as
// the board writes them).
struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

inline Picture decode(const std::string& png)
{
    using namespace boardrun;
    const std::string raw = hostTempFile("client-frame");
    Result r = run("python3 -c 'import sys,zlib,struct\n"
                   "d=open(sys.argv[1],\"rb\").read()\n"
                   "w,h=struct.unpack(\">II\",d[16:24])\n"
                   "assert d[24:26]==bytes([8,2])\n"
                   "p=8;z=b\"\"\n"
                   "while p<len(d):\n"
                   " n=struct.unpack(\">I\",d[p:p+4])[0];t=d[p+4:p+8]\n"
                   " z+=d[p+8:p+8+n] if t==b\"IDAT\" else b\"\";p+=12+n\n"
                   "x=zlib.decompress(z);s=3*w+1\n"
                   "assert all(x[i*s]==0 for i in range(h))\n"
                   "o=open(sys.argv[2],\"wb\");o.write(struct.pack(\"<II\",w,h))\n"
                   "[o.write(x[i*s+1:(i+1)*s]) for i in range(h)]' " +
                   png + " " + raw);
    Picture p;
    std::vector<uint8_t> b = readFile(raw);
    remove(raw.c_str());
    if (r.status != 0 || b.size() < 8)
        return p;
    memcpy(&p.w, b.data(), 4);
    memcpy(&p.h, b.data() + 4, 4);
    if (b.size() != 8 + static_cast<size_t>(p.w) * p.h * 3)
        return Picture();
    p.px.resize(static_cast<size_t>(p.w) * p.h);
    for (size_t i = 0; i < p.px.size(); i++)
        p.px[i] = (uint32_t(b[8 + 3 * i]) << 16) | (uint32_t(b[9 + 3 * i]) << 8) | b[10 + 3 * i];
    return p;
}

// Segments lit on the 1280 x 720 bar (row 512, segment i from x 317 + 65 i).
inline int segments(const Picture& p)
{
    int n = 0;
    for (int i = 0; i < 10; i++)
        n += p.at(317 + 65 * i + 30, 512) == 0xe8ece8;
    return n;
}

}  // namespace screenframes
