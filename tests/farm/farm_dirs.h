// A fresh folder per test, under one folder per test process (checkouts may
// run their tests at the same time), removed when the process's tests end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace farmtest {

inline std::filesystem::path process_dir()
{
    return std::filesystem::temp_directory_path() / ("zel_farm_tests." + std::to_string(::getpid()));
}

inline std::string fresh_dir()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir =
        process_dir() / (info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("global"));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace farmtest
