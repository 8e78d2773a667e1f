;; A reactor whose initialization never ends.
(module
  (memory (export "memory") 1)
  (func (export "_initialize") (loop $forever (br $forever))))
