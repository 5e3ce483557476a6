# The product is one library per room of src/, and every file of a room
# (its library, its program, its tests) is compiled seeing only the rooms
# that room names: a view of src/ in the build folder holds links to just
# those. An include of any other room, one that climbs (station including
# rooms/) or one beside it that the list leaves out, then fails to compile,
# rather than resting on a convention.
#
#   kt_room(NAME SOURCES... USES room... LIBS target...)
#
# makes kt_<NAME>, compiled in the view of NAME and its USES and linked to
# their libraries and to LIBS (third-party ones, which pass on to whoever
# links it). A room names exactly the rooms it reads: each room that one of
# its files includes a header of, and each room that such a header includes
# in turn, and so on through headers; a room's .cpp files count only for
# itself. A header is compiled in the view of whoever includes it, so its
# own includes count for its includers too: guard includes
# asterisk/install.h, which includes rooms/rooms.h, so guard names rooms.
# lint.facts derives the lists from the includes and holds them, and the
# rooms table of doc/DEVELOPING.md, to that.
#
# Nothing of a view passes on: a higher room, a program or a test sees only
# what it names itself, while the libraries still link through.
#
#   kt_room_files(TARGET ROOM)    compiles TARGET (a room's program or tests) in ROOM's view
#   kt_sees(TARGET room...)       a view of just those rooms, for a target outside src/

set(KT_ROOMS "")

# Gives `target` a view of the rooms in ARGN, named `name`, and links their
# libraries. The generated build_info.h is a header of base.
function(kt_view target name)
  set(view ${PROJECT_BINARY_DIR}/room-views/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(room ${ARGN})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${room} ${view}/${room} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE ${view})
  if(base IN_LIST ARGN)
    target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  endif()
  set_property(TARGET ${target} PROPERTY KT_VIEW ${view})
endfunction()

function(kt_room name)
  cmake_parse_arguments(ROOM "" "" "SOURCES;USES;LIBS" ${ARGN})
  add_library(kt_${name} STATIC ${ROOM_SOURCES})
  kt_view(kt_${name} ${name} ${name} ${ROOM_USES})
  set_property(TARGET kt_${name} PROPERTY KT_SEES ${name} ${ROOM_USES})
  list(TRANSFORM ROOM_USES PREPEND kt_ OUTPUT_VARIABLE used)
  target_link_libraries(kt_${name} PRIVATE ${used} PUBLIC ${ROOM_LIBS})
  set(KT_ROOMS ${KT_ROOMS} kt_${name} PARENT_SCOPE)
endfunction()

function(kt_room_files target room)
  get_property(view TARGET kt_${room} PROPERTY KT_VIEW)
  get_property(sees TARGET kt_${room} PROPERTY KT_SEES)
  target_include_directories(${target} PRIVATE ${view})
  if(base IN_LIST sees)
    target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  endif()
  list(TRANSFORM sees PREPEND kt_)
  target_link_libraries(${target} PRIVATE ${sees})
endfunction()

function(kt_sees target)
  kt_view(${target} ${target} ${ARGN})
  list(TRANSFORM ARGN PREPEND kt_ OUTPUT_VARIABLE seen)
  target_link_libraries(${target} PRIVATE ${seen})
endfunction()
