// What a piece of code prints to standard output, for tests of log lines.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// Runs fn with stdout captured; returns what it printed.
template <typename Fn>
std::string captureStdout(Fn fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
