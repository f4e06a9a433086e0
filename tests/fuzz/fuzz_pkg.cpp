// Package header, module records, the module walk with its target choice,
// and the whole-package layout check, from a file of arbitrary bytes.
#include <cstdint>
#include <unistd.h>

#include "FuzzUtil.h"
#include "ModuleWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzzFile(data, size);
    // The running slot follows the input, so both target choices are taken.
    ShmDataCtx* ctx = fuzzContext(size % 2 ? 'b' : 'a');
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();

    upg->pkgLayoutIsValid(fd, PkgSlots::Both);
    upg->pkgLayoutIsValid(fd, PkgSlots::Running);

    PkgHeader header;
    if (upg->getPkgHeader(fd, &header)) {
        upg->printPkgHeader(header);
        ModuleWalk walk(upg, fd, header.pkgNum, &ctx->moduleInfo);
        ModuleInfo mod;
        while (walk.next(&mod)) {
            upg->printModuleInfo(mod);
            (void)walk.position();
            UpdPartInfo part;
            if (upg->getUpdPartInfo(mod, &part)) {
                (void)updAlgName(part.alg);
                (void)updAlgUsesTargetPath(part.alg);
            }
        }
    }
    close(fd);
    return 0;
}
