# Helpers of the top-level build.

# kiv_subsystem(name below): an object library from name/**/*.cpp (sub-folders
# included: a subsystem may keep its modules in sub-folders) and a static library
# from it that links `below` (the static library of the subsystem under it, or
# empty for the bottom one). Nothing else is linked, so a call into a higher
# subsystem fails the link of whatever uses this one without the higher one.
function(kiv_subsystem sub below)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${sub}/*.cpp)
    if(NOT _srcs)
        return()
    endif()
    set_property(GLOBAL APPEND PROPERTY KIV_BUILT_SUBSYSTEMS ${sub})
    add_library(kiv_${sub}_obj OBJECT ${_srcs})
    target_link_libraries(kiv_${sub}_obj PUBLIC kiv_deps)
    # Exported names are chosen by the version script, not by visibility attributes.
    add_library(kiv_${sub} STATIC $<TARGET_OBJECTS:kiv_${sub}_obj>)
    target_link_libraries(kiv_${sub} PUBLIC ${below} kiv_deps)
endfunction()

# kiv_shared_library(): libkiv.so from every subsystem's objects, exporting exactly the
# names listed in the subsystems' *.sym files, sub-folders included (one name a line,
# "#" starts a comment).
function(kiv_shared_library)
    set(_names "")
    set(_objs "")
    get_property(_built GLOBAL PROPERTY KIV_BUILT_SUBSYSTEMS)
    foreach(sub IN LISTS _built)
        file(GLOB_RECURSE _syms CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${sub}/*.sym)
        foreach(f IN LISTS _syms)
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
            file(STRINGS ${f} _lines)
            foreach(l IN LISTS _lines)
                string(REGEX REPLACE "#.*" "" l "${l}")
                string(STRIP "${l}" l)
                if(l)
                    list(APPEND _names ${l})
                endif()
            endforeach()
        endforeach()
        list(APPEND _objs $<TARGET_OBJECTS:kiv_${sub}_obj>)
    endforeach()
    list(SORT _names)
    list(REMOVE_DUPLICATES _names)
    set(_map "{\n  global:\n")
    set(_list "")
    foreach(n IN LISTS _names)
        string(APPEND _map "    ${n};\n")
        string(APPEND _list "${n}\n")
    endforeach()
    string(APPEND _map "  local: *;\n};\n")
    file(WRITE ${CMAKE_BINARY_DIR}/kiv.map.tmp "${_map}")
    file(WRITE ${CMAKE_BINARY_DIR}/kiv.exports.tmp "${_list}")
    configure_file(${CMAKE_BINARY_DIR}/kiv.map.tmp ${CMAKE_BINARY_DIR}/kiv.map COPYONLY)
    configure_file(${CMAKE_BINARY_DIR}/kiv.exports.tmp ${CMAKE_BINARY_DIR}/kiv.exports COPYONLY)

    add_library(kiv SHARED ${_objs})
    target_link_libraries(kiv PRIVATE kiv_deps)
    target_link_options(kiv PRIVATE -Wl,--version-script=${CMAKE_BINARY_DIR}/kiv.map)
    set_target_properties(kiv PROPERTIES LINK_DEPENDS ${CMAKE_BINARY_DIR}/kiv.map)
endfunction()

# kiv_test_binary(sub): one GoogleTest binary from tests/sub/*.cpp, each case its own
# CTest test (so each case runs in a fresh process). A ThreadSanitizer tree builds
# only the suites of KIV_TSAN_SUITES, and runs each case through tests/tsan-run.sh,
# which fails it on a report of any process the case ran.
function(kiv_test_binary sub)
    if(KIV_TSAN AND NOT sub IN_LIST KIV_TSAN_SUITES)
        return()
    endif()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/*.cpp)
    if(NOT _srcs)
        return()
    endif()
    add_executable(test_${sub} ${_srcs})
    # A subsystem's tests link its own library (which brings the ones below) and the
    # test support of the layers it stands on; the stand-in tests link everything.
    if(TARGET kiv_${sub})
        set(_lib kiv_${sub})
    else()
        set(_lib kiv_all)
    endif()
    target_link_libraries(test_${sub} PRIVATE kiv_test_support ${_lib} GTest::gtest)
    if(NOT sub STREQUAL "foundation")
        target_link_libraries(test_${sub} PRIVATE kiv_test_resolver)
    endif()
    target_compile_definitions(test_${sub} PRIVATE
        KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        KIV_BINARY_DIR="${CMAKE_BINARY_DIR}"
        KIV_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/${sub}/fixtures")
    if(KIV_TSAN)
        set_property(TARGET test_${sub} PROPERTY CROSSCOMPILING_EMULATOR
            ${CMAKE_SOURCE_DIR}/tests/tsan-run.sh ${CMAKE_BINARY_DIR}/tsan-reports)
        add_dependencies(kiv_tsan_suites test_${sub})
    endif()
    gtest_discover_tests(test_${sub}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${sub}."
        PROPERTIES ENVIRONMENT "KIV_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
