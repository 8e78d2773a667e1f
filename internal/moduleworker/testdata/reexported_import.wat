;; Exports an imported WASI function as input_ptr: sched_yield answers 0, so the input goes to
;; address 0, and handle echoes it from there.
(module
  (import "wasi_snapshot_preview1" "sched_yield" (func $yield (result i32)))
  (memory (export "memory") 1)
  (export "input_ptr" (func $yield))
  (func (export "handle") (param $len i32) (result i64) (i64.extend_i32_u (local.get $len)))
)
