# Regenerates the Unicode tables into the build tree and compares them with the
# committed ones. Exits with 77 (skipped) when the Unicode data is not installed.
if(NOT EXISTS "${UCD}/UnicodeData.txt")
  message("Unicode data not installed in ${UCD}; skipped")
  cmake_language(EXIT 77)
endif()
execute_process(COMMAND "${PYTHON}" "${GENERATOR}" "${UCD}" "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generator failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}" "${COMMITTED}" RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "UnicodeTables.cpp differs from the generator's output; run gen_unicode_tables.py")
endif()
