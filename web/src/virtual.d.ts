declare module 'virtual:default-http-rules' {
  const text: string;
  export default text;
}
declare module 'virtual:catalog-endpoints' {
  const endpoints: Record<string, { transport: string; port: number }[]>;
  export default endpoints;
}
