/*
 * Allocates, zeroes and hands to set-up callbacks the records in which shaders keep their data,
 * and frees them again. registry_instance_init goes through register_instance and then looks the
 * new record up by its index, while shared_record_init allocates only as long as the slot's ready
 * flag is not 1. Nothing here takes a lock, so calls on one registry or slot must not overlap.
 */
#include "framework/lifecycle.h"

#include <cstdlib>
#include <cstring>

miInteger register_instance(instance_registry *registry, int record_size, const char *creation_message)
{
    void *record = mi_mem_allocate(record_size);
    if (record == nullptr) {
        mi_error("%s", creation_message);
        return 0;
    }
    std::memset(record, 0, (size_t)record_size);

    // The table grows by one pointer per call: with 2 records and 8-byte pointers this asks for 3
    // * 8 = 24 bytes.
    const int bytes = (int)sizeof(void *) * (registry->instance_count + 1);
    void **table = registry->instance_count == 0 ? (void **)mi_mem_allocate(bytes)
                                                 : (void **)mi_mem_reallocate(registry->instance_table, bytes);
    if (table == nullptr) {
        mi_mem_release(record);
        mi_error("%s", creation_message);
        return 0;
    }
    // The registry is written only from here on, so a failure above leaves the count and the
    // earlier indices unchanged.
    registry->instance_table = table;
    table[registry->instance_count] = record;
    registry->instance_count += 1;
    return registry->instance_count;
}

void release_instances(instance_registry *registry, void (*release_contents)(void *record))
{
    for (miInteger i = 0; i < registry->instance_count; ++i) {
        if (release_contents != nullptr)
            release_contents(registry->instance_table[i]);
        mi_mem_release(registry->instance_table[i]);
    }
    if (registry->instance_table != nullptr)
        mi_mem_release(registry->instance_table);
    // A zero count makes the next register_instance allocate a table instead of resizing the freed
    // one.
    registry->instance_count = 0;
    registry->instance_table = nullptr;
}

void shared_record_init(shared_slot *slot, int record_size, miInteger *instance_index, void *params,
                        miBoolean (*setup)(void *params, void *record), const shader_messages *messages)
{
    *instance_index = 1;
    if (slot->shared_ready == 1)
        return;
    void *record = mi_mem_allocate(record_size);
    if (record == nullptr) {
        mi_error("%s", messages->creation);
        mi_error("%s", messages->allocation);
        end_process(1);
    }
    std::memset(record, 0, (size_t)record_size);
    slot->shared_record = record;
    // Set before the set-up runs; a failing set-up ends the process, so no later call finds a
    // half-prepared record.
    slot->shared_ready = 1;
    if (!setup(params, record)) {
        mi_error("%s", messages->setup);
        end_process(1);
    }
}

void shared_record_release(shared_slot *slot)
{
    if (slot->shared_ready == 1)
        mi_mem_release(slot->shared_record);
    slot->shared_ready = 0;
    slot->shared_record = nullptr;
}

void end_process(int status) { std::exit(status); }

miBoolean registry_instance_init(instance_registry *registry, int record_size, miInteger *instance_index,
                                 void *params, miBoolean (*setup)(void *params, void *record),
                                 const shader_messages *messages, int exit_status)
{
    *instance_index = register_instance(registry, record_size, messages->creation);
    if (*instance_index == 0) {
        mi_error("%s", messages->allocation);
        if (exit_status >= 0)
            end_process(exit_status);
        return miFALSE;
    }
    // After a failure with a negative exit_status the record stays registered, so release_contents
    // must cope with a partly set-up one.
    if (!setup(params, registry_record(registry, *instance_index))) {
        mi_error("%s", messages->setup);
        if (exit_status >= 0)
            end_process(exit_status);
        return miFALSE;
    }
    return miTRUE;
}
