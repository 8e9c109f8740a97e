// The one QApplication of the app tests, made before the first test and ended after the last.
#include "foundation/ui/qt_test_application.hpp"

VARNIX_QT_TEST_APPLICATION("varnix_app");
