#include "proxy.h"

std::string setProxy(bool) { return "not implemented"; }
void notifyProxy() {}
void loadSavedProxy() {}
