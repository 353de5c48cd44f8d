# The store's digests checked with a standard tool, outside our own code.
add_test(NAME tools.md5sum_reproduces_digests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/md5sum_digest_test.sh $<TARGET_FILE:zev>)
