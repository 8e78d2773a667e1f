;; Imports a function from a module other than WASI.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32)))
  (import "env" "abort" (func))
  (memory (export "memory") 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param i32) (result i64) (i64.const 0))
)
