tavro_test(push_test unit
  ffmpeg_test.cpp
  sync_stream_test.cpp
)
target_link_libraries(push_test PRIVATE sync config tool platform)
