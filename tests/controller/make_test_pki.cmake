# Makes the overlay certificates that the Windows build's controller tests read from their folder
# "pki": a CA, a certificate valid for years (the build may be run long after it was made) and one
# that was valid for one second. Run as: cmake -DTOOL=<nebula-cert> -DDIR=<folder> -P make_test_pki.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${TOOL} ca -name orv-test-ca -duration 175200h -out-crt ${DIR}/ca.crt -out-key ${DIR}/ca.key
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOOL} sign -ca-crt ${DIR}/ca.crt -ca-key ${DIR}/ca.key -name expired -ip 10.42.0.3/24
                        -duration 1s -out-crt ${DIR}/expired.crt -out-key ${DIR}/expired.key
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOOL} sign -ca-crt ${DIR}/ca.crt -ca-key ${DIR}/ca.key -name pc -ip 10.42.0.2/24
                        -duration 87600h -out-crt ${DIR}/pc.crt -out-key ${DIR}/pc.key
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# Both boundary instants count as valid: wait until the short-lived one is past its end.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2.1)
