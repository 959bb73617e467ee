# Writes the man page and the shell completions that the binary BIN prints
# into the folder OUT.
file(MAKE_DIRECTORY ${OUT})
foreach(item "__man;zelvar-collect.1" "__completion;zsh;_zelvar-collect" "__completion;bash;zelvar-collect.bash"
        "__completion;fish;zelvar-collect.fish")
  list(POP_BACK item name)
  execute_process(COMMAND ${BIN} ${item} OUTPUT_FILE ${OUT}/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${BIN} ${item} failed (${rc})")
  endif()
endforeach()
