# The secure-channel cases run the host side against the virtual token's model in process.
target_link_libraries(kv_bench PRIVATE kvtransport vtoken_model)
