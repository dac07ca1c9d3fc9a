# The dialog server benchmark starts TOLVENExtUI of the same build.
target_compile_definitions(kv_bench PRIVATE TOLVENEXTUI_PATH="$<TARGET_FILE:TOLVENExtUI>")
add_dependencies(kv_bench TOLVENExtUI)
