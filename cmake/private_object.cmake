# Makes one relocatable object out of OBJECTS in which every symbol but KEEP
# is local and renamed with PREFIX. Section groups are dissolved first, so
# the linker can never merge the object's inline functions and template
# instances with the same-named ones of other objects, in either direction.
#
# -DOBJECTS=a.o;b.o -DOUT=out.o -DKEEP=symbol -DPREFIX=text
#   -DLD=ld -DNM=nm -DOBJCOPY=objcopy
set(tmp ${OUT}.tmp)
execute_process(COMMAND ${LD} -r --force-group-allocation -o ${tmp} ${OBJECTS}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${NM} --defined-only --format=posix ${tmp}
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${symbols}")
set(map "")
set(found FALSE)
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) [A-Za-z] ")
        set(name ${CMAKE_MATCH_1})
        if(name STREQUAL KEEP)
            set(found TRUE)
        else()
            string(APPEND map "${name} ${PREFIX}${name}\n")
        endif()
    endif()
endforeach()
if(NOT found)
    message(FATAL_ERROR "${KEEP} is not defined in ${OBJECTS}")
endif()
file(WRITE ${OUT}.symbols "${map}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.symbols ${tmp} ${tmp}.renamed
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --keep-global-symbol=${KEEP} ${tmp}.renamed ${OUT}
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${tmp} ${tmp}.renamed)
