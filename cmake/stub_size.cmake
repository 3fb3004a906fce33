# Fails the build of a stub whose image FILE is over LIMIT bytes, and
# removes the image, so that the next build links it again.
file(SIZE ${FILE} size)
if(size GREATER LIMIT)
  file(REMOVE ${FILE})
  get_filename_component(name ${FILE} NAME)
  message(FATAL_ERROR "${name} is ${size} bytes, over its limit of ${LIMIT}")
endif()
