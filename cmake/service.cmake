# Build settings of the maker's web service, shared by sign-in (src/auth) and the text
# services (src/tidy). Checked at configure time so a malformed value never ships.
include_guard(GLOBAL)

set(MURRO_SERVICE_ORIGIN "https://api.murro.app" CACHE STRING
    "The web service's origin (scheme and host, no trailing slash)")
set(MURRO_PORTAL_ORIGIN "https://account.murro.app" CACHE STRING
    "The account portal's origin (sign-in page, wallet, support)")
set(MURRO_TIDY_FLOW_ID "3f1c2a9e-7b4d-4e21-9a6f-0c5d8e7b1a42" CACHE STRING
    "Flow identifier of the tidy flow (a UUID)")
set(MURRO_TRANSLATE_FLOW_ID "8d2e6b10-4c7a-4f3e-b1d9-5a0e2c7f9b63" CACHE STRING
    "Flow identifier of the translate flow (a UUID)")

# murro_check_service_origin(VAR value): https://host[:port] with no path; plain http
# only for the loopback address (test builds).
function(murro_check_service_origin var value)
    if(NOT value MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$" AND
       NOT value MATCHES "^http://127\\.0\\.0\\.1(:[0-9]+)?$")
        message(FATAL_ERROR "${var} must be https://<host>[:port] with no path or trailing slash; got '${value}'")
    endif()
endfunction()

function(murro_check_flow_id var value)
    set(h "[0-9a-fA-F]")
    if(NOT value MATCHES "^${h}${h}${h}${h}${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}$")
        message(FATAL_ERROR "${var} must be a 36-character UUID; got '${value}'")
    endif()
endfunction()

murro_check_service_origin(MURRO_SERVICE_ORIGIN "${MURRO_SERVICE_ORIGIN}")
murro_check_service_origin(MURRO_PORTAL_ORIGIN "${MURRO_PORTAL_ORIGIN}")
murro_check_flow_id(MURRO_TIDY_FLOW_ID "${MURRO_TIDY_FLOW_ID}")
murro_check_flow_id(MURRO_TRANSLATE_FLOW_ID "${MURRO_TRANSLATE_FLOW_ID}")
