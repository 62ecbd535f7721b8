# Read by CTest with the tests (tests/CMakeLists.txt): labels every discovered
# test by the source file it is written in, as the executable itself reports
# it, so that a label follows a test through a rename and reaches a new test
# of a labelled file. The labels are worked out again only when the executable
# or the table of labels is newer than the last result.
#
# In: TEST_EXECUTABLE; LABEL_TABLE, a script that sets LABELS to pairs of label
# and source path relative to SOURCE_DIR (tests/); BUILD_DIR, the compiler's
# folder, against which the reported paths are relative; OUTPUT, the result.

function(bwk_write_test_labels)
  include("${LABEL_TABLE}")
  set(listing "${OUTPUT}.json")
  execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing}"
    OUTPUT_QUIET RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed: ${result}")
  endif()
  file(READ "${listing}" json)
  file(REMOVE "${listing}")

  # The labels of each labelled source, keyed by its path below tests/.
  set(sources "")
  list(LENGTH LABELS count)
  math(EXPR last "${count} - 1")
  foreach(index RANGE 0 ${last} 2)
    math(EXPR next "${index} + 1")
    list(GET LABELS ${index} label)
    list(GET LABELS ${next} source)
    list(APPEND sources "${source}")
    list(APPEND "labels_of_${source}" "${label}")
  endforeach()
  list(REMOVE_DUPLICATES sources)

  set(script "")
  string(JSON suite_count LENGTH "${json}" testsuites)
  math(EXPR last_suite "${suite_count} - 1")
  foreach(suite_index RANGE 0 ${last_suite})
    # Each suite is taken out once, so that its tests are read from a small text.
    string(JSON suite GET "${json}" testsuites ${suite_index})
    string(JSON suite_name GET "${suite}" name)
    string(JSON test_count LENGTH "${suite}" testsuite)
    math(EXPR last_test "${test_count} - 1")
    foreach(test_index RANGE 0 ${last_test})
      string(JSON test_name GET "${suite}" testsuite ${test_index} name)
      string(JSON file GET "${suite}" testsuite ${test_index} file)
      get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${BUILD_DIR}")
      file(RELATIVE_PATH source "${SOURCE_DIR}" "${file}")
      if(DEFINED "labels_of_${source}")
        string(APPEND script
          "set_tests_properties([==[${suite_name}.${test_name}]==] PROPERTIES LABELS \"${labels_of_${source}}\")\n")
        set("found_${source}" TRUE)
      endif()
    endforeach()
  endforeach()

  # A label left on a file that was moved or emptied would keep nothing in its stage.
  foreach(source ${sources})
    if(NOT found_${source})
      message(FATAL_ERROR "tests/CMakeLists.txt labels ${source}, which holds no test")
    endif()
  endforeach()
  # Whole or not at all, for a second CTest reading the tests at the same time.
  file(WRITE "${OUTPUT}.new" "${script}")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
endfunction()

if(EXISTS "${TEST_EXECUTABLE}")
  if(NOT EXISTS "${OUTPUT}" OR "${TEST_EXECUTABLE}" IS_NEWER_THAN "${OUTPUT}" OR "${LABEL_TABLE}" IS_NEWER_THAN "${OUTPUT}")
    bwk_write_test_labels()
  endif()
  include("${OUTPUT}")
endif()
