// The binding layer against real modules: the search order, re-resolution
// after a module is named, reporting of missing names and message passing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "framework/binding.h"
#include "framework/host_interface.h"
#include "support/host_test.h"

namespace {

// RTLD_LOCAL keeps a module's symbols out of the global scope, so two modules can define the same
// functions side by side. The handle is not closed, so the module stays loaded for later tests.
void *load(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is in "aaa"
// twice.
int count_of(const std::string &haystack, const std::string &needle)
{
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

// One test, because a module once loaded stays loaded for the process.
TEST(ModuleSearch, StandAloneRendererWinsOverPreviewAndNullRestoresTheSearch)
{
    // Starts from an unnamed host. From here on get_no_procs serves as a label for the module that
    // answered: 202 for the preview, 101 for the stand-alone renderer, 1 for the test host.
    DLL_SetModuleHandle(nullptr);
    void *preview = load(ZEL_PREVIEW_MODULE_FILE);
    EXPECT_EQ(find_host_module(), preview);
    EXPECT_EQ(get_no_procs(), 202) << "only the preview renderer is loaded";

    void *ray = load(ZEL_RAY_MODULE_FILE);
    // Loading a better module changes nothing by itself. The function is looked up again only
    // after DLL_SetModuleHandle, even when that is called with null.
    EXPECT_EQ(get_no_procs(), 202) << "a resolved function keeps its address";
    DLL_SetModuleHandle(nullptr);
    EXPECT_EQ(get_no_procs(), 101) << "with both loaded the stand-alone renderer wins";
    EXPECT_EQ(bound_host_module(), ray);

    DLL_SetModuleHandle(preview);
    EXPECT_EQ(get_no_procs(), 202) << "a named module re-resolves an already resolved function";
    DLL_SetModuleHandle(nullptr);
    // Null only clears the binding. The search waits for the next call of a function that has to
    // be resolved.
    EXPECT_EQ(bound_host_module(), nullptr);
    EXPECT_EQ(get_no_procs(), 101) << "a null handle restores the search";

    DLL_SetModuleHandle(testhost::module_handle());
    EXPECT_EQ(get_no_procs(), 1);
}

TEST(ModuleSearch, NoHostReportsEveryLookupAndReturnsZero)
{
    DLL_SetModuleHandle(nullptr);
    bound_host_module_store(nullptr);
    // Both stand-ins may be loaded by the test above; a module without the
    // function must still report.
    void *ray = load(ZEL_RAY_MODULE_FILE);
    DLL_SetModuleHandle(ray);
    testing::internal::CaptureStderr();
    // Called twice on purpose: a failed lookup is not remembered, so each call looks again and
    // reports again, which makes the count 2.
    EXPECT_EQ(mi_mem_allocate(16), nullptr);
    EXPECT_EQ(mi_mem_allocate(16), nullptr);
    // The address is not a real block. It is never used, because the wrapper returns once the
    // lookup has failed.
    mi_mem_release(reinterpret_cast<void *>(0x10));  // must not call through a null cell
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "dlsym failed mi_mem_allocate\n"), 2) << err;
    EXPECT_EQ(count_of(err, "dlsym failed mi_mem_release\n"), 1) << err;
    DLL_SetModuleHandle(testhost::module_handle());
}

// The tests below count messages and index them from 0, so they depend on the log being empty when
// each one starts.
class Messages : public HostTest {};

TEST_F(Messages, TextArrivesFinishedWithPercentSignsLiteral)
{
    // The argument itself contains %d and %s. Formatted once, they stay plain text; were the
    // finished text used as a format again, they would ask for arguments that do not exist.
    mi_error("file %s not found (%d%%) \n", "a%dn%s.lwc", 50);
    mi_info("%s", "100% done");
    const auto &log = testhost::messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].level, "error");
    EXPECT_EQ(log[0].text, "file a%dn%s.lwc not found (50%) \n");
    EXPECT_EQ(log[1].level, "info");
    EXPECT_EQ(log[1].text, "100% done");
}

// Each wrapper sends its own letter, so two functions bound the wrong way round would show up as a
// level next to the wrong text.
TEST_F(Messages, EveryWrapperReachesItsOwnFunction)
{
    mi_debug("d");
    mi_error("e");
    mi_fatal("f");
    mi_info("i");
    mi_progress("p");
    mi_vdebug("v");
    mi_warning("w");
    std::string levels;
    for (const auto &m : testhost::messages())
        levels += m.level + "=" + m.text + " ";
    EXPECT_EQ(levels, "debug=d error=e fatal=f info=i progress=p vdebug=v warning=w ");
}

TEST_F(Messages, OverlongTextIsCutAt1023Characters)
{
    const std::string longer(5000, 'x');
    mi_error("<%s>", longer.c_str());
    ASSERT_EQ(testhost::messages().size(), 1u);
    const std::string &got = testhost::messages()[0].text;
    // The full text would be 5002 characters. What is kept is '<' and 1022 of the x's, and the
    // closing '>' is lost.
    EXPECT_EQ(got.size(), 1023u);
    EXPECT_EQ(got.front(), '<');
    EXPECT_EQ(got.substr(1), std::string(1022, 'x'));
}

TEST_F(Messages, ResolvedWrapperDoesNotTouchTheModuleHandle)
{
    mi_info("first");  // resolves the cell from the test host
    // Clearing the handle must come after the first call, which fills the cell. A search during
    // the second call would bind a handle again, and the check for null would see it.
    bound_host_module_store(nullptr);
    mi_info("second");
    EXPECT_EQ(bound_host_module(), nullptr) << "a filled cell must not search for the host";
    ASSERT_EQ(testhost::messages().size(), 2u);
    EXPECT_EQ(testhost::messages()[1].text, "second");
}

// Samples fixed positions, so a name added or removed in between shifts a later one and fails. The
// valid indices are 0 to 113, and the one after gives null, which marks the end.
TEST(BoundNames, AllInBindingOrder)
{
    EXPECT_STREQ(bound_function_name(0), "atomic_clear");
    EXPECT_STREQ(bound_function_name(22), "mi_mem_allocate");
    EXPECT_STREQ(bound_function_name(90), "mi_error");
    EXPECT_STREQ(bound_function_name(113), "soft_light");
    EXPECT_EQ(bound_function_name(114), nullptr);
}
