# The type-1 key cases run the driver against the type-1 card model in process,
# behind a made-up transport.
target_link_libraries(kv_bench PRIVATE kvtype1 kv_edition_builtin vtoken_model)
