#include "bmcore/zep/revision/DeploymentModeResolution.h"
