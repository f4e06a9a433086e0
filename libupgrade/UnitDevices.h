// The unit's device map: every node a package may target and its geometry,
// for checking a package off the unit with the unit's own install plan.
// The virtual board builds the same nodes (docs/virtual-board.md); the
// install plan test holds the two against each other.
#pragma once

#include <cstddef>

#include "DecoderFrame.h"
#include "InstallPlan.h"
#include "McuFrame.h"

inline constexpr uint64_t kUnitMiB = 1024 * 1024;

inline constexpr PlanDevice kUnitDevices[] = {
    {"/dev/mtd0", PlanTarget::Mtd, 4 * kUnitMiB, 0x10000},
    {"/dev/mmcblk0", PlanTarget::Block, 2916 * kUnitMiB, 0},
    {"/dev/mmcblk0p5", PlanTarget::Block, 1300 * kUnitMiB, 0},
    {"/dev/mmcblk0p6", PlanTarget::Block, 1300 * kUnitMiB, 0},
    {"/dev/mmcblk0p9", PlanTarget::Block, 300 * kUnitMiB, 0},
    {"/dev/mmcblk0boot0", PlanTarget::Block, 4 * kUnitMiB, 0},
    {"/dev/mmcblk0boot1", PlanTarget::Block, 4 * kUnitMiB, 0},
    {MCU_DEV_PATH, PlanTarget::CharDev, 0, 0},
    {DEC_DEV_PATH, PlanTarget::CharDev, 0, 0},
};

inline constexpr size_t kUnitDeviceCount = sizeof(kUnitDevices) / sizeof(kUnitDevices[0]);
