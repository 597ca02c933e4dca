// Wave-height grid files come from outside tools: any bytes must either
// load into a record whose counts and arrays agree, or be refused with a
// message, reading nothing out of bounds and keeping nothing allocated.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "framework/binding.h"
#include "fuzz/memory_file.h"
#include "ocean/grid_file.h"
#include "test_host/test_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool bound = false;
    if (!bound) {
        testhost::reset();
        DLL_SetModuleHandle(testhost::module_handle());
        bound = true;
    }
    static auto grid = std::make_unique<displacement_grid>();

    static zelfuzz::MemoryFile file("grid.ktg");
    file.fill(data, size);

    testhost::clear_messages();
    const long live_before = testhost::live_blocks();
    const int ok = read_grid_file(grid.get(), file.path().c_str());
    if (ok) {
        if (grid->nx < 1 || grid->ny < 1 || grid->samples == nullptr || grid->wall_count < 0 ||
            grid->wall_count > GRID_MAX_WALLS || grid->layer_count < 0 || grid->layer_count > GRID_MAX_LAYERS)
            __builtin_trap();
        // Touch every sample: an array shorter than its counts shows here.
        volatile float sum = 0;
        for (long k = 0; k < (long)grid->nx * grid->ny; ++k)
            sum = sum + grid->samples[k];
        for (int i = 0; i < grid->layer_count; ++i) {
            if (grid->layer_nx[i] < 1 || grid->layer_ny[i] < 1 || grid->layer_samples[i] == nullptr)
                __builtin_trap();
            for (long k = 0; k < (long)grid->layer_nx[i] * grid->layer_ny[i]; ++k)
                sum = sum + grid->layer_samples[i][k];
        }
        (void)sum;
    } else {
        if (testhost::texts("error").empty() || grid->samples != nullptr || grid->layer_count != 0)
            __builtin_trap();
        if (testhost::live_blocks() != live_before)
            __builtin_trap();
    }
    release_grid_arrays(grid.get());
    if (testhost::live_blocks() != 0 || testhost::bad_releases() != 0)
        __builtin_trap();
    return 0;
}
