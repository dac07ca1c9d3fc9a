/* The C interface of the base library: runtime, cryptography, PKI formats.
   Callers include this header only. */
#ifndef KVBASE_H
#define KVBASE_H

#include "kvbase/kv_types.h"
#include "kvbase/kv_common.h"
#include "kvbase/kv_string.h"
#include "kvbase/kv_text.h"
#include "kvbase/kv_list.h"
#include "kvbase/kv_tlv.h"
#include "kvbase/kv_time.h"
#include "kvbase/kv_file.h"
#include "kvbase/kv_doc.h"
#include "kvbase/kv_log.h"
#include "kvbase/kv_os.h"
#include "kvbase/kv_ipc.h"
#include "kvbase/kv_comm.h"
#include "kvbase/kv_alg.h"
#include "kvbase/kv_hash.h"
#include "kvbase/kv_cipher.h"
#include "kvbase/kv_uiprotect.h"
#include "kvbase/kv_bn.h"
#include "kvbase/kv_asym.h"
#include "kvbase/kv_rsa.h"
#include "kvbase/kv_asym_ops.h"
#include "kvbase/kv_sm9.h"
#include "kvbase/kv_asn1.h"
#include "kvbase/kv_x509.h"

#endif
