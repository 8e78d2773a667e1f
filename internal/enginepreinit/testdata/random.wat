;; A reactor whose _initialize draws a seed from the host: it must not be snapshot.
(module
  (import "wasi_snapshot_preview1" "random_get" (func $random (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_initialize") (drop (call $random (i32.const 16) (i32.const 8))))
  (func (export "seed") (result i64) (i64.load (i32.const 16))))
