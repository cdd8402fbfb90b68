#pragma once
  #  include <config/Policy.h>
