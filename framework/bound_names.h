/* The renderer functions the library binds, in binding order: one cell each. */
#ifndef ZEL_BOUND_NAMES_H
#define ZEL_BOUND_NAMES_H

/* clang-format off */
#define ZEL_BOUND_FUNCTIONS(X) \
    X(atomic_clear) X(atomic_init) X(atomic_lock) X(mi_call_shader) X(mi_db_access) X(mi_db_flush) \
    X(mi_db_type) X(mi_db_unpin) X(mi_fresnel) X(mi_fresnel_reflection) X(mi_fresnel_specular) \
    X(mi_img_get_color) X(mi_img_get_depth) X(mi_img_get_normal) X(lens_depth_of_field) X(mi_light_info) \
    X(mi_lookup_color_texture) X(mi_lookup_vector_texture) X(mi_matrix_ident) X(mi_matrix_invert) \
    X(mi_matrix_prod) X(mi_matrix_rotate) X(mi_mem_allocate) X(mi_mem_check) X(mi_mem_dump) \
    X(mi_mem_reallocate) X(mi_mem_release) X(mi_mtl_is_casting_shadow) X(mi_mtl_refraction_index) \
    X(mi_mtl_textures) X(mi_mtl_compute_shadow) X(mi_mtl_static_blur) X(mi_mtl_illumination) \
    X(mi_mtl_reflection) X(mi_mtl_refraction) X(mi_noise_1d) X(mi_noise_1d_grad) X(mi_noise_2d) \
    X(mi_noise_2d_grad) X(mi_noise_3d) X(mi_noise_3d_grad) X(mi_phong_specular) X(mi_point_from_camera) \
    X(mi_point_from_object) X(mi_point_from_world) X(mi_point_to_camera) X(mi_point_to_object) \
    X(mi_point_to_world) X(mi_point_transform) X(mi_reflection_dir) X(mi_refraction_dir) \
    X(mi_remap_parameter) X(mi_sample_light) X(mi_spline) X(mi_texture_info) X(mi_trace_environment) \
    X(mi_trace_eye) X(mi_trace_light) X(mi_trace_reflection) X(mi_trace_refraction) X(mi_trace_shadow) \
    X(mi_trace_transparent) X(mi_vector_from_camera) X(mi_vector_from_object) X(mi_vector_from_world) \
    X(mi_vector_to_camera) X(mi_vector_to_object) X(mi_vector_to_world) X(mi_vector_transform) \
    X(out_depth_of_field) X(soft_color) X(soft_color_3d) X(soft_displace) X(soft_env_sphere) X(soft_fog) \
    X(soft_layered_fog) X(soft_infinite) X(soft_material) X(soft_point) X(soft_shadow) X(soft_spot) \
    X(soft_staticblur) X(mi_start_preview) X(mi_preview_render_abort) X(mi_register_preview_function) \
    X(mi_ray_main) X(out_raisedcosine) X(soft_dof) X(mi_tri_vectors) X(mi_debug) X(mi_error) X(mi_fatal) \
    X(mi_info) X(mi_progress) X(mi_vdebug) X(mi_warning) X(mi_img_put_color) X(mi_img_put_depth) \
    X(mi_img_put_normal) X(mi_img_put_label) X(mi_img_get_label) X(mi_unoise_1d) X(mi_unoise_2d) \
    X(mi_unoise_3d) X(mi_unoise_1d_grad) X(mi_unoise_2d_grad) X(mi_unoise_3d_grad) X(get_no_procs) \
    X(mi_trace_shadow_seg) X(mi_img_get_scalar) X(mi_img_put_scalar) X(mi_img_get_vector) \
    X(mi_img_put_vector) X(soft_light)
/* clang-format on */

#define ZEL_BOUND_INDEX(name) BOUND_##name,
/* Turns the list of names into indices counted from 0 in list order, closed by BOUND_COUNT, which
   must stay last because it sizes the tables in binding.cpp. That file expands the same list into
   its name table, so one index selects a matching name and cell: mi_db_access, fifth in the list,
   gets BOUND_mi_db_access = 4, and bound_names[4] is "mi_db_access". Appending a name keeps the
   existing numbers, while inserting one shifts those after it, so code using the indices must be
   rebuilt together. Listing a name creates no callable function; that takes a wrapper line in
   binding.cpp. */
enum zel_bound_index { ZEL_BOUND_FUNCTIONS(ZEL_BOUND_INDEX) BOUND_COUNT };
#undef ZEL_BOUND_INDEX

#endif
