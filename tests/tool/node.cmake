tavro_test(tool_node_test unit
  device_test.cpp
  post_test.cpp
  expiry_test.cpp
)
target_link_libraries(tool_node_test PRIVATE tool platform)
