#include "compiler/backend/ips_sequencing_edges.h"

int scmAugmentDAGIPS_exc(uint32_t, uint32_t, DAG_tag*) { return 0; }
