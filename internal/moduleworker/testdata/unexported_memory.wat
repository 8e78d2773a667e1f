;; Defines a memory but does not export it.
(module
  (memory 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param i32) (result i64) (i64.const 0))
)
