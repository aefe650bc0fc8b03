/*
 * Gives the shared scratch arrays their single definition; static storage starts them at zero.
 */
#include "estimation/ekf3/NavEKF_core_common.hpp"

NavEKF_core_common::Matrix24 NavEKF_core_common::KH;
NavEKF_core_common::Matrix24 NavEKF_core_common::KHP;
NavEKF_core_common::Matrix24 NavEKF_core_common::nextP;
float NavEKF_core_common::Kfusion[NavEKF_core_common::KFUSION_SIZE];
