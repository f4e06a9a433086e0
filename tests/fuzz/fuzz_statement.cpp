// A package's signature file from arbitrary bytes: the statement parser,
// its encoder on what it accepted (the bytes must come back unchanged),
// and the whole check against a store with one key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PkgStatement.h"
#include "TrustStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PkgStatement st;
    char why[160];
    if (pkgStatementParse(data, size, &st, why, sizeof(why))) {
        std::vector<uint8_t> again = pkgStatementEncode(st);
        if (again.size() != size || memcmp(again.data(), data, size) != 0)
            abort();
    }
    static TrustStore store = [] {
        TrustStore s;
        s.present = true;
        TrustedKey k;
        memset(k.raw, 0x11, sizeof(k.raw));
        keyIdOf(k.raw, k.id);
        s.keys.push_back(k);
        return s;
    }();
    std::vector<uint8_t> file(data, data + size);
    // An id that names the store's key, so the verification runs too.
    if (file.size() >= 16)
        memcpy(file.data() + 8, store.keys[0].id, UPG_KEY_ID_LEN);
    pkgSignatureCheck(store, file, &st, why, sizeof(why));
    return 0;
}
