# qelpak_compile_objects(<VARIABLE> DIR <dir> COMPILER <program> FOR <what>
#                        FLAGS <flag>... SOURCES <source>...)
#   The objects of a build with a compiler of its own (the DOS, Windows and
#   cross stubs, the cross-built tests): one custom command a source,
#   `<program> <flags> -c`, with the compiler's dependency file, into
#   <dir>.  The objects go to <VARIABLE> in the order of the sources.
#   Sources are relative to the source tree, or absolute; each object is
#   named after its source's whole path, so that two sources of one name
#   do not meet.
function(qelpak_compile_objects variable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR;COMPILER;FOR" "FLAGS;SOURCES")
  file(MAKE_DIRECTORY ${arg_DIR})
  set(objects "")
  foreach(source ${arg_SOURCES})
    if(IS_ABSOLUTE ${source})
      set(path ${source})
    else()
      set(path ${PROJECT_SOURCE_DIR}/${source})
    endif()
    file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${path})
    if(shown MATCHES "^\\.\\./")
      set(shown ${path})
    endif()
    string(MAKE_C_IDENTIFIER ${shown} name)
    set(object ${arg_DIR}/${name}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${arg_COMPILER} ${arg_FLAGS} -MD -MF ${object}.d -c ${path} -o ${object}
      DEPENDS ${path}
      DEPFILE ${object}.d
      COMMENT "Compiling ${shown} for ${arg_FOR}")
    list(APPEND objects ${object})
  endforeach()
  set(${variable} ${objects} PARENT_SCOPE)
endfunction()
