// A game updated while the tool rebuilds its archive, on the scratch
// folder's file system (exFAT through FUSE: tests/fat_drive_test.cpp).
#include <gtest/gtest.h>

#include "test_support.h"
#include "update_during_run.h"

using namespace vfs_test;

TEST(UpdateDuringRun, TheUpdateStaysAndTheRunStopsWithOneLine) {
    temp_dir dir;
    expect_updates_during_runs_kept(dir.path);
}
