# Turns a text file into a C++ constant: cmake -DINPUT=<file> -DOUTPUT=<file.inc> -DNAME=<constant>
# -P embed_text.cmake. The text sits in a raw string literal, byte for byte.
file(READ "${INPUT}" content)
string(FIND "${content}" ")orvtext\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end marker")
endif()
# The comment names the file, not its folder: the same text from any clone compiles to the same object
# (and hits the compiler cache).
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new" "// Generated from ${input_name} by cmake/embed_text.cmake.\ninline constexpr std::string_view ${NAME} = R\"orvtext(${content})orvtext\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
