#include "app.h"

int main() {
  return runClient();
}
