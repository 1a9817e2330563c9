// murro built for end-to-end tests: the real program, with the web service's location
// and certificate authority taken from MURRO_TEST_SERVICE_ORIGIN and
// MURRO_TEST_SERVICE_CA (a loopback stand-in). Never installed.
#include <cstdlib>

#include "tidy/service.h"

int murro_program_main(int argc, char** argv);

int main(int argc, char** argv) {
    const char* origin = std::getenv("MURRO_TEST_SERVICE_ORIGIN");
    const char* ca = std::getenv("MURRO_TEST_SERVICE_CA");
    if (origin && *origin) {
        murro::ServiceSite site = murro::service_site();
        site.service_origin = origin;
        site.portal_origin = origin;
        if (ca && *ca) site.ca_file = ca;
        murro::override_service_site(site);
    }
    return murro_program_main(argc, argv);
}
