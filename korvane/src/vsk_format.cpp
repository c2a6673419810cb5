#include "vsk_format.hpp"
