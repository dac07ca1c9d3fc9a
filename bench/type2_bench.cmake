# The type-2 cases run the driver's command layer and caches against the type-2
# card model in process, behind a made-up transport.
target_link_libraries(kv_bench PRIVATE kvtype2 kv_edition_builtin vtoken_model)
