// Loader tests with plug-ins built beside the tests (plugins/hw/liborb_*.so)
// and one compiled into a temporary directory while the test runs.
#include "StderrCapture.h"

#include <orb_halfw.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

// Compile-time directory holding the plug-ins built beside the tests; SetUp points ORB_LIB_PATH at
// it.
const std::string kPluginDir = HALFW_PLUGIN_DIR;

// Builds dir + "/hw/liborb_" + id + ".so". For example, dir "/opt/x" and id "foo" give
// "/opt/x/hw/liborb_foo.so".
std::string pluginPath(const std::string& dir, const std::string& id)
{
    return dir + "/hw/liborb_" + id + ".so";
}

// True while the dynamic loader holds the object (checked without loading it).
bool isLoaded(const std::string& path)
{
    // RTLD_NOLOAD returns a handle only for an object that is already loaded, and that handle adds
    // a reference. It is closed at once so the count stays unchanged.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// Regex for the loader's log prefix: a timestamp with milliseconds, the level, this process id, a
// 0x value of 8 to 16 upper-case hex digits, the two tags and a space-padded number.
std::string logPrefix(const char* level)
{
    return "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + std::string(level) + " \\(" +
           std::to_string(getpid()) + "\\|0x[0-9A-F]{8,16}\\)\\[libhardware\\]\\[ORBHardware: *\\d+\\] ";
}

std::string reEscape(const std::string& s)
{
    // Puts a backslash before each regex metacharacter ($& is the whole match), so "good.so"
    // becomes "good\.so" and paths match literally.
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class HalfwTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("ORB_LIB_PATH", kPluginDir.c_str(), 1); }
    // Cleared so that tests without this fixture start with the variable unset.
    void TearDown() override { unsetenv("ORB_LIB_PATH"); }
};

TEST_F(HalfwTest, GetTwiceGivesSameRecordAndReleaseBalances)
{
    const std::string path = pluginPath(kPluginDir, "good");
    // Nothing may hold the plug-in yet, or the unload checks below would prove nothing.
    ASSERT_FALSE(isLoaded(path));

    ORBHwModule* a = nullptr;
    ORBHwModule* b = nullptr;
    StderrCapture cap;
    ASSERT_EQ(ORB_GetHwModule("good", &a), 0);
    ASSERT_EQ(ORB_GetHwModule("good", &b), 0);
    std::string log = cap.take();

    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a->id, "good");
    EXPECT_STREQ(a->name, "test plug-in");
    EXPECT_EQ(a->version_major, 2);
    EXPECT_EQ(a->version_minor, 7);
    ASSERT_NE(a->interface, nullptr);
    EXPECT_EQ(*static_cast<int*>(a->interface()), 42);
    void* handle = a->dso;
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(isLoaded(path));

    char tail[256];
    // The expected line carries the real record and handle addresses in %p form.
    snprintf(tail, sizeof(tail), " module=%p handle=%p\n", static_cast<void*>(a), handle);
    std::regex okLine(logPrefix("DEBUG") + "ORB_LoadHwModule\\(\\) - HAL id=good path=" + reEscape(path) +
                      reEscape(tail));
    // Exactly two matches: each get logs its own load line, with the same record and handle both
    // times.
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), okLine), std::sregex_iterator()), 2)
        << log;
    EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;

    ORB_ReleaseHwModule(&a);
    EXPECT_EQ(a, nullptr);
    // Releases are counted: the first of two leaves the object loaded, and the second unloads it.
    EXPECT_TRUE(isLoaded(path));  // b still holds it
    ORB_ReleaseHwModule(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(isLoaded(path));

    // Releasing a null record, or passing a null pointer to one, must do nothing.
    ORB_ReleaseHwModule(&b);  // null record: nothing happens
    EXPECT_EQ(b, nullptr);
    ORB_ReleaseHwModule(nullptr);
}

// Every refusal: -22, the caller's pointer untouched, nothing left loaded,
// and the reason in a WARN line.
TEST_F(HalfwTest, RefusedModulesLeavePointerAndAreUnloaded)
{
    const std::string missing = pluginPath(kPluginDir, "missing");
    struct Case {
        const char* id;
        std::string logLine;  // regex after the common prefix
    } cases[] = {
        {"wrongid", "ORB_LoadHwModule\\(\\) - id=wrongid != module_tmp->id=other\n"},
        {"nullid", "ORB_LoadHwModule\\(\\) - id=nullid != module_tmp->id=\\(null\\)\n"},
        {"nohmi", "ORB_LoadHwModule\\(\\) - couldn't find symbol HMI\n"},
        {"missing", "ORB_GetHwModule\\(\\) - access " + reEscape(missing) + " error\n"},
        {"missing", "ORB_LoadHwModule\\(\\) - module: " + reEscape(missing) + ", err: .*No such file.*\n"},
    };
    // "missing" appears twice, so the access warning and the load warning are each checked in
    // their own run and capture.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // m points at a local record, so m == &old afterwards shows that a refused get left the
        // caller's pointer alone.
        ORBHwModule old{};
        ORBHwModule* m = &old;
        StderrCapture cap;
        EXPECT_EQ(ORB_GetHwModule(c.id, &m), -22);
        std::string log = cap.take();
        EXPECT_EQ(m, &old);
        // For "missing" there is no file, so this holds trivially. The other ids exist and must
        // have been unloaded again.
        EXPECT_FALSE(isLoaded(pluginPath(kPluginDir, c.id)));
        EXPECT_TRUE(std::regex_search(log, std::regex(logPrefix("WARN") + c.logLine))) << log;
        // Only a missing file logs the access warning; a file that exists but is refused does not.
        if (std::string(c.id) != "missing") {
            EXPECT_EQ(log.find("access"), std::string::npos) << log;
        }
    }
}

TEST_F(HalfwTest, PathComesFromOrbLibPathElseDefault)
{
    struct Case {
        const char* env;  // null: unset
        const char* path;
    } cases[] = {{nullptr, "/orb/lib/hw/liborb_foo.so"}, {"/opt/x", "/opt/x/hw/liborb_foo.so"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.env)
            setenv("ORB_LIB_PATH", c.env, 1);
        else
            unsetenv("ORB_LIB_PATH");
        ORBHwModule* m = nullptr;
        StderrCapture cap;
        EXPECT_EQ(ORB_GetHwModule("foo", &m), -22);
        std::string log = cap.take();
        EXPECT_EQ(m, nullptr);
        // Both lines must appear: a failed access check does not stop the load attempt, which then
        // logs its own error.
        EXPECT_NE(log.find("access " + std::string(c.path) + " error\n"), std::string::npos) << log;
        EXPECT_NE(log.find("module: " + std::string(c.path) + ", err: "), std::string::npos) << log;
    }
}

// The path must fit 2048 bytes with its NUL; a cut path is never tried.
TEST_F(HalfwTest, PathLongerThanBufferIsRefused)
{
    const std::string suffix = "/hw/liborb_good.so";
    // 2047 characters plus the NUL fill the 2048-byte buffer exactly; 2048 and 3000 do not fit.
    for (size_t len : {size_t(2047), size_t(2048), size_t(3000)}) {
        SCOPED_TRACE(len);
        // Extra slashes keep the path naming the good plug-in.
        std::string lib = kPluginDir + std::string(len - kPluginDir.size() - suffix.size(), '/');
        ASSERT_EQ(pluginPath(lib, "good").size(), len);
        setenv("ORB_LIB_PATH", lib.c_str(), 1);
        ORBHwModule* m = nullptr;
        StderrCapture cap;
        int rc = ORB_GetHwModule("good", &m);
        std::string log = cap.take();
        if (len < 2048) {
            ASSERT_EQ(rc, 0) << log;
            EXPECT_STREQ(m->id, "good");
            ORB_ReleaseHwModule(&m);
        } else {
            EXPECT_EQ(rc, -22);
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(log.find(" WARN "), std::string::npos) << log;
            // A path that does not fit is refused before any load is tried.
            EXPECT_EQ(log.find("ORB_LoadHwModule"), std::string::npos) << log;
        }
        EXPECT_FALSE(isLoaded(pluginPath(kPluginDir, "good")));
    }
}

TEST_F(HalfwTest, BadArgumentsAreRefusedBeforeLoading)
{
    ORBHwModule* m = nullptr;
    const struct {
        const char* id;
        ORBHwModule** module;
        const char* line;
    } nulls[] = {{nullptr, &m, "ORB_GetHwModule() - invalid argument: id (null), module set"},
                 {"good", nullptr, "ORB_GetHwModule() - invalid argument: id set, module (null)"}};
    for (const auto& c : nulls) {
        SCOPED_TRACE(c.line);
        StderrCapture cap;
        EXPECT_EQ(ORB_GetHwModule(c.id, c.module), -22);
        std::string log = cap.take();
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(std::regex_search(log, std::regex(logPrefix("WARN") + reEscape(c.line) + "\n"))) << log;
    }
    EXPECT_FALSE(isLoaded(pluginPath(kPluginDir, "good")));

    // An id is a file name: "x/../good" would reach outside the hw directory.
    const std::string xDir = kPluginDir + "/hw/liborb_x";
    // The directory must exist for x/../ to resolve. Without that, the second id could fail simply
    // because the path is missing, rather than being refused as an id.
    ASSERT_TRUE(mkdir(xDir.c_str(), 0755) == 0 || errno == EEXIST);
    for (const char* id : {"", "x/../liborb_good"}) {
        SCOPED_TRACE(id);
        StderrCapture cap;
        EXPECT_EQ(ORB_GetHwModule(id, &m), -22);
        std::string log = cap.take();
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find("ORB_GetHwModule() - invalid id"), std::string::npos) << log;
        // Both ids are refused at the id check, before any load attempt.
        EXPECT_EQ(log.find("ORB_LoadHwModule"), std::string::npos) << log;
    }
    rmdir(xDir.c_str());
}

// A plug-in an integrator builds on their own: compiled now into a temporary
// directory from the public header only.
TEST(HalfwOutsidePlugin, CompiledPluginLoadsAndWrongIdIsRefused)
{
    char tmpl[] = "/tmp/halfw_plugin.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/hw").c_str(), 0755), 0);
    const std::string src = dir + "/vendor.c";
    std::ofstream(src) << "#include <orb_halfw.h>\n"
                          "#include <stddef.h>\n"
                          "static void* entry(void) { return (void*)0x1234; }\n"
                          "ORBHwModule HMI = {3, 1, \"vendorcam\", \"vendor camera\", entry, NULL};\n";
    // One source is built under two file names, and the record inside says vendorcam in both.
    for (const char* file : {"vendorcam", "vendormic"}) {
        std::string cmd = std::string(HALFW_CC) + " -shared -fPIC -I'" UPG_SOURCE_DIR "/libhalfw/include' -o '" +
                          pluginPath(dir, file) + "' '" + src + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    // This test has no fixture, so it sets and later unsets ORB_LIB_PATH itself.
    setenv("ORB_LIB_PATH", dir.c_str(), 1);
    ORBHwModule* m = nullptr;
    ASSERT_EQ(ORB_GetHwModule("vendorcam", &m), 0);
    EXPECT_STREQ(m->name, "vendor camera");
    EXPECT_EQ(m->version_major, 3);
    EXPECT_EQ(m->interface(), reinterpret_cast<void*>(0x1234));
    ORB_ReleaseHwModule(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(isLoaded(pluginPath(dir, "vendorcam")));

    // Same record, filed under another id.
    StderrCapture cap;
    EXPECT_EQ(ORB_GetHwModule("vendormic", &m), -22);
    std::string log = cap.take();
    EXPECT_EQ(m, nullptr);
    // The file name gives the id that was asked for, but the record gives another, so the get is
    // refused.
    EXPECT_NE(log.find("id=vendormic != module_tmp->id=vendorcam"), std::string::npos) << log;
    EXPECT_FALSE(isLoaded(pluginPath(dir, "vendormic")));

    unsetenv("ORB_LIB_PATH");
    system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
