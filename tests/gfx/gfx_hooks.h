// Captures what the graphics code reports through its assertion and log hooks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api.h"

// One call to on_assert: the file text it was given (empty when null) and the line.
struct GfxReport {
    std::string file;
    int line;
};

class GfxHooks : public ::testing::Test {
protected:
    // Function-local statics, because the hooks are plain function pointers with no fixture object
    // to reach; SetUp empties both before each test.
    static std::vector<GfxReport>& reports()
    {
        static std::vector<GfxReport> r;
        return r;
    }
    static std::string& logged()
    {
        static std::string l;
        return l;
    }
    static void on_assert(const char* file, int line) { reports().push_back({file ? file : "", line}); }
    static void on_log(const char* text) { logged() += text; }

    void SetUp() override
    {
        reports().clear();
        logged().clear();
        register_debug_function(on_assert, on_log);
    }
    // Unregisters so that calls made outside a test are not recorded.
    void TearDown() override { register_debug_function(nullptr, nullptr); }

    // Counts only reports whose file equals the argument exactly.
    static int count_reports(const std::string& file)
    {
        int n = 0;
        for (const GfxReport& r : reports())
            n += r.file == file;
        return n;
    }
};
