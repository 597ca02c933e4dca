// Fixture for tests that run library code against the test host.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "framework/binding.h"
#include "test_host/test_host.h"

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testhost::reset();
        DLL_SetModuleHandle(testhost::module_handle());
    }
};

struct FieldOffset {
    const char *name;
    std::size_t offset;
};
#define ZEL_FIELD(type, field) \
    FieldOffset { #field, offsetof(type, field) }

// The block the declarations file gives `shader` has exactly these fields
// (a light array "x" as i_x, n_x, x) at these offsets, and this size.
::testing::AssertionResult declared_layout_matches(const std::string &shader, const std::vector<FieldOffset> &fields,
                                                   std::size_t struct_size);

// Writes bytes to a file under the test's temporary folder; returns its path.
std::string write_temp_file(const std::string &name, const std::vector<unsigned char> &bytes);
std::string temp_path(const std::string &name);

// A zeroed block of the declared size with the declared defaults of zelShaders.mi
// written in, as a host lays it out for a scene that gives no parameters.
std::vector<unsigned char> declared_block(const std::string &shader);
