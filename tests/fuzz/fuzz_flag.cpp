// The flag record from arbitrary flash bytes: read where getUpgFlag reads
// it, shown by the flag tool's read commands, and used for the target
// choice.  The flag device cannot be opened off the unit, so the bytes lie
// at the flag's offset in a memory file standing in for it.
#include <cstdint>
#include <initializer_list>
#include <unistd.h>

#include "FuzzUtil.h"

// The tool's own code, its entry point renamed.
#define main upgflag_tool_main
#include "../../tools/upgflag_tool.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzzFile(data, size, UPG_FLAG_MTD_OFFSET);
    for (Cmd c : {Cmd::Get, Cmd::GetFlg, Cmd::GetPart, Cmd::GetStat})
        run(fd, c, nullptr);

    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    ShmDataCtx* ctx = fuzzContext('a');
    if (upg->mtdRead(fd, UPG_FLAG_MTD_OFFSET, UPG_FLAG_SIZE, &ctx->upgFlag)) {
        // The same record with and without its magic: taken as is, or read
        // again from the (absent) device.
        ModuleInfo mod = {};
        mod.a_b_mode = UPG_AB_MODE_PAIR;
        UpdPartInfo part;
        upg->getUpdPartInfo(mod, &part);
        UpgradeFlag copy = ctx->upgFlag;
        upgFlagClear(&copy);
    }
    close(fd);
    return 0;
}
