/*
 * The init/exit protocol every shader follows, and the two ways of keeping
 * per-instance data: a registry of records indexed by `instance_index`
 * (one per shader), and one record shared by all instances.
 */
#ifndef ZEL_LIFECYCLE_H
#define ZEL_LIFECYCLE_H

#include "framework/host_interface.h"

/* One per registry shader. Entry n (from 1) belongs to instance_index n. */
struct instance_registry {
    void **instance_table;
    miInteger instance_count;
};

/* Allocates a cleared record of `record_size` bytes and appends it;
 * returns its 1-based index, or 0 after reporting `creation_message`. */
miInteger register_instance(instance_registry *registry, int record_size, const char *creation_message);

/* The record of instance_index, or null for an index the registry never
 * gave out (0 after a failed registration). Inline: every shader call
 * starts with it. */
inline void *registry_record(const instance_registry *registry, miInteger instance_index)
{
    if (instance_index < 1 || instance_index > registry->instance_count)
        return nullptr;
    return registry->instance_table[instance_index - 1];
}

/* Releases every record in table order (calling `release_contents` first
 * on each when given), then the table; the registry is empty afterwards. */
void release_instances(instance_registry *registry, void (*release_contents)(void *record));

struct shader_messages {
    const char *creation;   /* record could not be created */
    const char *allocation; /* follows the creation message */
    const char *setup;      /* the set-up reported failure */
};

/* Per-instance init of a registry shader: registers a record in
 * *instance_index and runs `setup` on it. On failure reports the shader's
 * messages and then either returns false (`exit_status` < 0) or ends the
 * process with `exit_status`. */
miBoolean registry_instance_init(instance_registry *registry, int record_size, miInteger *instance_index,
                                 void *params, miBoolean (*setup)(void *params, void *record),
                                 const shader_messages *messages, int exit_status);

/* One per shared-record shader. */
struct shared_slot {
    void *shared_record;
    miInteger shared_ready;
};


/* Per-instance init of a shared-record shader: sets *instance_index to 1;
 * the first call allocates a cleared record and runs `setup` on it. Ends
 * the process with status 1 when either fails. */
void shared_record_init(shared_slot *slot, int record_size, miInteger *instance_index, void *params,
                        miBoolean (*setup)(void *params, void *record), const shader_messages *messages);

/* Shader-wide exit of a shared-record shader. */
void shared_record_release(shared_slot *slot);

/* The shader-wide init call: asks for per-instance calls. Returns true
 * when this was that call (no parameter block). */
static inline miBoolean shader_wide_init(const void *params, miBoolean *instance_init_request)
{
    if (params != nullptr)
        return miFALSE;
    if (instance_init_request != nullptr)
        *instance_init_request = miTRUE;
    return miTRUE;
}

/* Ends the process after a set-up failure has been reported. */
[[noreturn]] void end_process(int status);

#endif
