// Validates an OpenAPI document file with @apidevtools/swagger-parser (installed into the
// build folder by scripts/setup). Exit code 0 and "valid" when it is valid.
const fs = require('fs');
const SwaggerParser = require('@apidevtools/swagger-parser');
(async () => {
  try {
    const api = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
    await SwaggerParser.validate(api);
    console.log('valid');
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
})();
