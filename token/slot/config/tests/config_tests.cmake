# The test edition as data beside the product edition that the edition test
# links as its built-in blob.
kv_add_edition(config_test_edition_data ${CMAKE_SOURCE_DIR}/token/slot/editions/product.json
               OVERLAY ${CMAKE_SOURCE_DIR}/token/slot/editions/test.json SYMBOL g_pu1ConfigTestEdition)
target_link_libraries(config_edition_test PRIVATE config_test_edition_data)
target_include_directories(config_generator_test PRIVATE ${CMAKE_SOURCE_DIR}/token/slot/config/gen)
