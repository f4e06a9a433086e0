"""The main job's read-back: each module's target on the board's images
against the package's image."""

import os
import shutil
import struct
import subprocess
import tempfile

from hostlib.devices import DECODER_DEV, MCU_DEV, image_at, read_at

from packages import md5, tree_digest

SYNC_BYTES = 0x4B000000                   # what a rootfs copy moves
PEER_DEVICES = {MCU_DEV: "mcu_ttySS16", DECODER_DEV: "decoder_rawdata"}


class ReadBack:
    """Main job part: the rows of the module table."""

    def device(self, path, offset, size):
        return read_at(self.state, path, offset, size)

    def read_back(self, job, pkg, slot, started, before):
        """One row per module: what its target holds now against its image."""
        for m in pkg.manifest["modules"]:
            name, data = m["name"], pkg.data[m["name"]]
            part = m["part_b"] if m.get("a_b_mode") == 1 and slot != "b" else m["part_a"]
            path, offset = part["path"], int(str(part.get("offset", 0)), 0)
            alg = part.get("alg", m["alg"])
            secs = self.watch.modules.get((job, name))
            if alg in ("NORFLASH", "MMCBLK", "MMCBLKBOOT0", "MMCBLKBOOT1"):
                target = path + ("@0x%x" % offset if offset else "")
                ok = md5(self.device(path, offset, len(data))) == md5(data)
            elif alg in ("REMOTE_MCU", "DECODER_TP68XX"):
                peer = PEER_DEVICES[path]
                target = "%s (peer %s)" % (path, peer)
                try:
                    got = open(os.path.join(self.state, peer, "image.bin"), "rb").read()
                except OSError:
                    got = b""
                ok = got == data
            elif alg == "FS_FORMAT":
                target = path + " (ext4 made)"
                sb = self.device(path, 1024, 1024)
                ok = struct.unpack_from("<H", sb, 56)[0] == 0xEF53 and \
                    struct.unpack_from("<I", sb, 264)[0] >= int(started) - 1
            elif alg == "FILESYSTEM":
                target = path + " (files)"
                ok = self.files_on(path) == tree_digest(pkg.tree)
            else:
                target, ok = path, False
            self.rows.append((job, name, target, len(data), ok, secs))
            if m.get("a_b_mode") == 2:
                b = m["part_b"]
                size = int(str(m["backupSize"]), 0)
                old = before[(m["part_a"]["path"], int(str(m["part_a"].get("offset", 0)), 0), size)]
                got = self.device(b["path"], int(str(b.get("offset", 0)), 0), size)
                self.rows.append((job, name + " (backup)", "%s@0x%x" % (b["path"], int(str(b["offset"]), 0)),
                                  size, got == old, None))
            if name.startswith("rootfs"):
                self.rows.append((job, name + " (to the other slot)", self.slot_copy(slot),
                                  SYNC_BYTES, self.slots_equal(), self.watch.modules.get(
                                      (job, name + " (to the other slot)"))))

    def before(self, pkg):
        """What the backup areas' sources hold before a job."""
        out = {}
        for m in pkg.manifest["modules"]:
            if m.get("a_b_mode") == 2:
                a = m["part_a"]
                key = (a["path"], int(str(a.get("offset", 0)), 0), int(str(m["backupSize"]), 0))
                out[key] = self.device(*key)
        return out

    @staticmethod
    def slot_copy(slot):
        return "/dev/mmcblk0p5 -> p6" if slot == "b" else "/dev/mmcblk0p6 -> p5"

    def slots_equal(self):
        img = os.path.join(self.state, "mmcblk0.img")
        r = subprocess.run(["cmp", "-s", "-n", str(SYNC_BYTES), "-i",
                            "%d:%d" % (image_at("/dev/mmcblk0p5")[1], image_at("/dev/mmcblk0p6")[1]), img, img])
        return r.returncode == 0

    def files_on(self, path):
        image, base = image_at(path)
        dump = tempfile.mkdtemp(prefix="files.", dir=self.work)
        subprocess.run(["debugfs", "-R", "rdump / " + dump, "%s?offset=%d" % (os.path.join(self.state, image), base)],
                       capture_output=True)
        found = tree_digest(dump)
        shutil.rmtree(dump)
        return {k: v for k, v in found.items() if not k.startswith(("lost+found", "slave/"))}

