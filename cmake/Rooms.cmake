# The product is one library per room of src/, each compiled seeing only the
# rooms it may use: a view of src/ in the build folder holds links to just
# those. An include that climbs (station including rooms/, say) then fails
# to compile, rather than resting on a convention.
#
#   kt_room(NAME SOURCES... USES room... LIBS target...)
#
# makes kt_<NAME>, linked to the libraries of the rooms it uses and to LIBS.
# Whoever links it (a higher room, a program, a test) sees the same rooms.

set(KT_ROOMS "")

function(kt_room name)
  cmake_parse_arguments(ROOM "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(view ${PROJECT_BINARY_DIR}/room-views/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(room ${name} ${ROOM_USES})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${room} ${view}/${room} SYMBOLIC)
  endforeach()
  add_library(kt_${name} STATIC ${ROOM_SOURCES})
  target_include_directories(kt_${name} PUBLIC ${view} ${PROJECT_BINARY_DIR}/generated)
  list(TRANSFORM ROOM_USES PREPEND kt_ OUTPUT_VARIABLE used)
  target_link_libraries(kt_${name} PUBLIC ${used} ${ROOM_LIBS})
  set(KT_ROOMS ${KT_ROOMS} kt_${name} PARENT_SCOPE)
endfunction()
