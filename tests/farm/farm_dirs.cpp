/*
 * Registers a global test environment at load time whose TearDown, after the last test, deletes
 * the process's folder.
 */
#include "farm_dirs.h"

namespace {

struct RemoveFolders : ::testing::Environment {
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(farmtest::process_dir(), ec);
    }
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new RemoveFolders);

}  // namespace
