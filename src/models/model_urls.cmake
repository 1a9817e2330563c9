# Configure-time checks of the model download locations (also run by a test in
# script mode). A wrong path fails the configuration instead of shipping a program
# that asks a repository for a file it does not have.

# Checks one URL setting at configure time; a wrong path never reaches a build.
function(murro_check_model_url var value pattern what)
    if(value STREQUAL "")
        message(STATUS "${var} is empty: downloading ${what} will fail with a clear message until it is set")
        return()
    endif()
    if(value MATCHES "[\"\\ \t\r\n]" OR NOT value MATCHES "^https://[^/?#]+/${pattern}$")
        message(FATAL_ERROR "${var} must be an https URL whose path ends with the shape "
                            "<repository>/resolve/main/${what}; got '${value}'")
    endif()
endfunction()

function(murro_check_model_urls transducer_base small hebrew)
    murro_check_model_url(MURRO_TRANSDUCER_BASE_URL "${transducer_base}"
                          "([^?#]*/)?[^/?#]+/[^/?#]+/resolve/main/[^/?#]+" "<folder>")
    murro_check_model_url(MURRO_WHISPER_SMALL_URL "${small}"
                          "([^?#]*/)?[^/?#]+/[^/?#]+/resolve/main/ggml-small\\.bin" "ggml-small.bin")
    murro_check_model_url(MURRO_WHISPER_HEBREW_URL "${hebrew}"
                          "([^?#]*/)?[^/?#]+/[^/?#]+/resolve/main/ggml-model\\.int8\\.bin" "ggml-model.int8.bin")
endfunction()
