# cmake -DTRANSDUCER=... -DSMALL=... -DHEBREW=... -P check_urls.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../src/models/model_urls.cmake)
murro_check_model_urls("${TRANSDUCER}" "${SMALL}" "${HEBREW}")
