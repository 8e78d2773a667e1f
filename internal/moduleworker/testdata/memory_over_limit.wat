;; Needs 300 pages (18.75 MiB) of memory from the start.
(module
  (memory (export "memory") 300)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param i32) (result i64) (i64.const 0))
)
