// The instance registry and the shared record against the counting
// allocator of the test host.
#include <gtest/gtest.h>

#include "framework/lifecycle.h"
#include "support/host_test.h"

namespace {

// The record the tests register. `value` shows which parameters set it up, and the far end of
// `payload` shows whether the whole block was cleared.
struct record {
    int value;
    double payload[4];
};

const shader_messages messages = {"creation failed \n", "allocation failed \n", "setup failed \n"};

// Counts calls across tests, so a test that reads it must reset it first.
int setups_run = 0;

miBoolean setup_copies_value(void *params, void *rec)
{
    ++setups_run;
    static_cast<record *>(rec)->value = *static_cast<int *>(params);
    return miTRUE;
}

miBoolean setup_fails(void *, void *) { return miFALSE; }

int contents_released = 0;
void count_contents(void *) { ++contents_released; }

}  // namespace

// Starts each test with a zeroed registry and releases it afterwards. Tests that have already
// released it rely on a second release of an empty registry being harmless.
class Registry : public HostTest {
protected:
    instance_registry reg{};
    void TearDown() override { release_instances(&reg, nullptr); }
};

TEST_F(Registry, IndicesCountFromOneAndFindTheirRecords)
{
    for (int i = 1; i <= 3; ++i) {
        miInteger index = -7;
        // The last argument decides what a failed setup does: with -1 the call returns false, with
        // 1 the process exits with that status, as the setup failure test shows.
        ASSERT_TRUE(registry_instance_init(&reg, sizeof(record), &index, &i, setup_copies_value, &messages, -1));
        EXPECT_EQ(index, i);
    }
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(static_cast<record *>(registry_record(&reg, i))->value, i);
    // Index 0 is what a failed registration hands out, so looking it up must give null.
    EXPECT_EQ(registry_record(&reg, 0), nullptr) << "a failed registration must not read position -1";
    EXPECT_EQ(registry_record(&reg, 4), nullptr);
    EXPECT_EQ(testhost::live_blocks(), 4) << "three records and the table";
}

TEST_F(Registry, RecordsStartCleared)
{
    miInteger index = register_instance(&reg, sizeof(record), messages.creation);
    const record *r = static_cast<record *>(registry_record(&reg, index));
    EXPECT_EQ(r->value, 0);
    EXPECT_EQ(r->payload[3], 0.0) << "the test host hands out garbage-filled blocks";
}

TEST_F(Registry, ReleaseFreesEverythingAndAFreshCycleRestartsAtOne)
{
    for (int i = 0; i < 3; ++i)
        register_instance(&reg, sizeof(record), messages.creation);
    contents_released = 0;
    release_instances(&reg, count_contents);
    EXPECT_EQ(contents_released, 3);
    EXPECT_EQ(testhost::live_blocks(), 0);
    EXPECT_EQ(testhost::bad_releases(), 0);
    EXPECT_EQ(reg.instance_count, 0);
    EXPECT_EQ(reg.instance_table, nullptr);

    EXPECT_EQ(register_instance(&reg, sizeof(record), messages.creation), 1);
    EXPECT_EQ(reg.instance_count, 1);
}

TEST_F(Registry, FailedTableGrowthKeepsEarlierRecordsAndGivesZero)
{
    int values[] = {11, 22};
    miInteger index;
    registry_instance_init(&reg, sizeof(record), &index, &values[0], setup_copies_value, &messages, -1);
    registry_instance_init(&reg, sizeof(record), &index, &values[1], setup_copies_value, &messages, -1);
    void **table_before = reg.instance_table;

    // Allocations count from this call: the first is the new record, the second the larger table.
    // The failure thus falls between the two, when a record exists that no table holds yet.
    testhost::fail_allocation(2);  // the record succeeds, the table growth fails
    int third = 33;
    // Set to a value other than 0, so that the check below proves the call wrote the 0.
    index = -1;
    EXPECT_FALSE(registry_instance_init(&reg, sizeof(record), &index, &third, setup_copies_value, &messages, -1));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(reg.instance_count, 2);
    // The old table must stay in place, since it still holds the only pointers to the first two
    // records.
    EXPECT_EQ(reg.instance_table, table_before);
    EXPECT_EQ(static_cast<record *>(registry_record(&reg, 1))->value, 11);
    EXPECT_EQ(static_cast<record *>(registry_record(&reg, 2))->value, 22);
    // Two records and their table remain.
    EXPECT_EQ(testhost::live_blocks(), 3) << "the new record was released";
    EXPECT_EQ(testhost::texts("error"), (std::vector<std::string>{messages.creation, messages.allocation}));
}

TEST_F(Registry, FailedRecordAllocationReportsBothMessages)
{
    testhost::fail_allocation(1);
    miInteger index = -1;
    int v = 1;
    EXPECT_FALSE(registry_instance_init(&reg, sizeof(record), &index, &v, setup_copies_value, &messages, -1));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(testhost::texts("error"), (std::vector<std::string>{messages.creation, messages.allocation}));
    EXPECT_EQ(testhost::live_blocks(), 0);
}

TEST_F(Registry, SetupFailureReportsAndEitherReturnsOrEndsTheProcess)
{
    miInteger index;
    int v = 1;
    EXPECT_FALSE(registry_instance_init(&reg, sizeof(record), &index, &v, setup_fails, &messages, -1));
    // The index is 1 even though the call failed, so the release in TearDown still finds and frees
    // the record.
    EXPECT_EQ(index, 1) << "the record stays registered until the shader-wide exit";
    EXPECT_EQ(testhost::texts("error"), std::vector<std::string>{messages.setup});
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program
    // and the registry here stays as it was.
    EXPECT_EXIT(registry_instance_init(&reg, sizeof(record), &index, &v, setup_fails, &messages, 1),
                testing::ExitedWithCode(1), "");
}

// The slot holds one record for all instances, and TearDown releases it even when a test has done
// so already.
class SharedRecord : public HostTest {
protected:
    shared_slot slot{};
    void TearDown() override { shared_record_release(&slot); }
};

TEST_F(SharedRecord, FirstInstanceSetsUpForAll)
{
    setups_run = 0;
    int first = 5, second = 9;
    miInteger index_a = 0, index_b = 0;
    shared_record_init(&slot, sizeof(record), &index_a, &first, setup_copies_value, &messages);
    void *kept = slot.shared_record;
    // The second instance gets the same index 1 and the same block. Its own parameters are
    // ignored: the value stays 5, not 9.
    shared_record_init(&slot, sizeof(record), &index_b, &second, setup_copies_value, &messages);
    EXPECT_EQ(index_a, 1);
    EXPECT_EQ(index_b, 1);
    EXPECT_EQ(setups_run, 1);
    EXPECT_EQ(slot.shared_record, kept);
    EXPECT_EQ(static_cast<record *>(slot.shared_record)->value, 5);

    shared_record_release(&slot);
    EXPECT_EQ(testhost::live_blocks(), 0);
    shared_record_release(&slot);
    EXPECT_EQ(testhost::bad_releases(), 0) << "a second exit releases nothing";
    EXPECT_EQ(slot.shared_ready, 0);
    EXPECT_EQ(slot.shared_record, nullptr);
}

TEST_F(SharedRecord, FailuresEndTheProcessWithStatusOne)
{
    int v = 1;
    miInteger index;
    // The failure is armed inside the statement, so it exists only in the child process and cannot
    // reach the second check, which needs its allocation to succeed.
    EXPECT_EXIT(
        {
            testhost::fail_allocation(1);
            shared_record_init(&slot, sizeof(record), &index, &v, setup_copies_value, &messages);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EXIT(shared_record_init(&slot, sizeof(record), &index, &v, setup_fails, &messages),
                testing::ExitedWithCode(1), "");
}

TEST(ShaderWideInit, AsksForPerInstanceCallsOnlyWithoutParameters)
{
    miBoolean request = miFALSE;
    EXPECT_TRUE(shader_wide_init(nullptr, &request));
    EXPECT_EQ(request, miTRUE);
    int params = 0;
    // Reset so that the miTRUE of the first call cannot hide a write: with parameters the request
    // must be left alone and the result be false.
    request = miFALSE;
    EXPECT_FALSE(shader_wide_init(&params, &request));
    EXPECT_EQ(request, miFALSE);
}
